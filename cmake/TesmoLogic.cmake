# The module's logic: the sources of keyed_event/, which reach the operating
# system only through kernel_services/kernel_services.h. Every build of the
# module compiles exactly these, over the backend it picks.
set(TESMO_LOGIC_SOURCES
    ${CMAKE_SOURCE_DIR}/keyed_event/module_state.cpp
    ${CMAKE_SOURCE_DIR}/keyed_event/native_functions.cpp
    ${CMAKE_SOURCE_DIR}/keyed_event/rendezvous.cpp
    ${CMAKE_SOURCE_DIR}/keyed_event/timeout.cpp)
