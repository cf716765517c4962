// SPDX-License-Identifier: MIT
// Explorer backend: the model threads and the hand-over between them and the
// controller.
#include "model_world.h"

// Runs model threads as coroutines on one real thread, so that a controller decides which goes on
// at every step. ModelReset puts the shared World back to its starting state and gives each
// scenario thread a fresh context; ModelRun then switches to a chosen thread, which runs until
// ModelYieldToController switches back. World.Current names the running thread and is how the code
// on either side finds its context. Threads change each other's state without locks, because
// control moves only at these explicit switches.
ModelWorld World;
ModelHooks Hooks;

// The main thread's row stays unused, since that thread runs on the controller's stack. ModelReset
// reuses the others without clearing them.
alignas(16) static unsigned char Stacks[ModelMaxThreads][ModelStackBytes];

const char* ModelOpName(ModelOp op)
{
    switch (op) {
    case ModelOp::Start: return "Start";
    case ModelOp::ResumeFromWait: return "ResumeFromWait";
    case ModelOp::CreateEvent: return "CreateEvent";
    case ModelOp::SignalEvent: return "SetEvent";
    case ModelOp::WaitForEvent: return "WaitForSingleObjectEx";
    case ModelOp::ConsumeSignal: return "WaitForSingleObject";
    case ModelOp::CloseEvent: return "CloseHandle";
    case ModelOp::AllocateSlot: return "TlsAlloc";
    case ModelOp::GetSlot: return "TlsGetValue";
    case ModelOp::SetSlot: return "TlsSetValue";
    case ModelOp::FreeSlot: return "TlsFree";
    case ModelOp::TryInitializeLock: return "InitializeCriticalSectionAndSpinCount";
    case ModelOp::DeleteLock: return "DeleteCriticalSection";
    case ModelOp::EnterLock: return "EnterCriticalSection";
    case ModelOp::LeaveLock: return "LeaveCriticalSection";
    case ModelOp::ReadClock: return "GetSystemTimeAsFileTime";
    case ModelOp::End: return "End";
    }
    return "?";
}

// An operation without a case here, such as one newly added, counts as not private.
bool ModelOpIsPrivate(ModelOp op)
{
    switch (op) {
    case ModelOp::CreateEvent:  // a new event, unknown to other threads until published under the lock
    case ModelOp::AllocateSlot:
    case ModelOp::GetSlot:
    case ModelOp::SetSlot:
    case ModelOp::FreeSlot:
    case ModelOp::TryInitializeLock:  // made by the main thread alone, before any other thread starts
    case ModelOp::DeleteLock:
    case ModelOp::ReadClock: return true;
    default: return false;
    }
}

ModelLock* ModelLockOf(KernelLock* lock)
{
    return reinterpret_cast<ModelLock*>(lock->Storage);
}

// Never returns: the loop yields again even if a finished thread is run once more, because its
// entry function has no caller to go back to.
void ModelEndThread()
{
    ModelThread& thread = World.Threads[World.Current];
    thread.State = ModelThreadState::Finished;
    thread.Op = ModelOp::End;
    thread.WaitEvent = nullptr;
    thread.Wake = ModelWake::None;
    for (;;) {
        ModelYieldToController();
    }
}

static void ThreadEntry()
{
    Hooks.ThreadBody(World.Current);
    ModelEndThread();
}

#if defined(__x86_64__)

// ModelSwitch(save, load): saves the callee-saved registers, the SSE and x87
// control words and the stack pointer in *save, and resumes the context whose
// stack pointer is load.
extern "C" void ModelSwitch(void** save, void* load);
extern "C" void ModelThreadStart();
extern "C" void ModelThreadEntry()
{
    ThreadEntry();
}

// Six pushes and the 8 bytes for the control words put 56 bytes below the return address that the
// call left, so a saved stack pointer finds that address at offset 56. PrepareContext builds the
// same layout by hand, so the two must change together. The ud2 traps should ModelThreadEntry ever
// return.
asm(R"(
    .text
    .globl ModelSwitch
    .type ModelSwitch, @function
ModelSwitch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size ModelSwitch, .-ModelSwitch

    .globl ModelThreadStart
    .type ModelThreadStart, @function
ModelThreadStart:
    call ModelThreadEntry
    ud2
    .size ModelThreadStart, .-ModelThreadStart
)");

static void SwitchContext(ModelContext& save, ModelContext& load)
{
    ModelSwitch(&save.StackPointer, load.StackPointer);
}

// A new thread's stack as ModelSwitch leaves a stopped one: its control words,
// six zeroed registers, and ModelThreadStart to return to, placed so that
// ModelThreadStart begins with the stack aligned as after a call.
static void PrepareContext(ModelThread& thread)
{
    uint64_t* top = reinterpret_cast<uint64_t*>(thread.Stack + ModelStackBytes);
    uint64_t* frame = top - 9;
    // ldmxcsr reads the low four bytes and fldcw the word at offset 4, hence the shift by 32.
    frame[0] = 0x1F80u | (uint64_t{0x037Fu} << 32);  // MXCSR and x87 control word at power-on
    for (int index = 1; index <= 6; ++index) {
        frame[index] = 0;
    }
    frame[7] = reinterpret_cast<uint64_t>(&ModelThreadStart);
    frame[8] = 0;
    thread.Context.StackPointer = frame;
}

#else

static void SwitchContext(ModelContext& save, ModelContext& load)
{
    swapcontext(&save.Context, &load.Context);
}

static void UcontextEntry()
{
    ThreadEntry();
}

// Kept apart from the loop in ModelReset: getcontext returns twice.
static void PrepareContext(ModelThread& thread)
{
    // makecontext only modifies a context that getcontext has already filled in.
    getcontext(&thread.Context.Context);
    thread.Context.Context.uc_stack.ss_sp = thread.Stack;
    thread.Context.Context.uc_stack.ss_size = ModelStackBytes;
    // With no successor context, returning from UcontextEntry would end the real thread;
    // ModelEndThread prevents that.
    thread.Context.Context.uc_link = nullptr;
    makecontext(&thread.Context.Context, UcontextEntry, 0);
}

#endif

// Must run on a model thread, as it saves into the context of World.Current. It returns when
// ModelRun next picks that thread.
void ModelYieldToController()
{
    SwitchContext(World.Threads[World.Current].Context, World.ControllerContext);
}

// Call from the controller only. Threads stopped midway are abandoned, not unwound, so destructors
// pending on their stacks never run. The count excludes the main thread: 3 scenario threads give a
// ThreadCount of 4. Lock states live in the KernelLock storage and are not reset here.
void ModelReset(int scenarioThreads)
{
    World.ThreadCount = scenarioThreads + 1;
    World.Current = ModelMainThread;
    for (ModelEvent& event : World.Events) {
        event = {};
    }
    World.SlotAllocated = false;
    World.Aborted = false;
    for (int index = 0; index < ModelMaxThreads; ++index) {
        ModelThread& thread = World.Threads[index];
        thread.State = index < World.ThreadCount ? ModelThreadState::Ready : ModelThreadState::Unused;
        thread.Op = ModelOp::Start;
        thread.OpEvent = nullptr;
        thread.OpLock = nullptr;
        thread.OpMilliseconds = 0;
        thread.OpAlertable = false;
        thread.WaitEvent = nullptr;
        thread.WaitMilliseconds = 0;
        thread.WaitAlertable = false;
        thread.WaitConsumes = false;
        thread.Wake = ModelWake::None;
        thread.SlotValue = nullptr;
        thread.Stack = Stacks[index];
        World.EventsMade[index] = 0;
        if (index != ModelMainThread && index < World.ThreadCount) {
            PrepareContext(thread);
        }
    }
}

void ModelRun(int thread)
{
    World.Current = thread;
    SwitchContext(World.ControllerContext, World.Threads[thread].Context);
    // Back on the controller, kernel calls must count as the main thread's, which ReachOperation
    // lets through without yielding.
    World.Current = ModelMainThread;
}

// Only marks the thread ready; Block reads Wake once the controller runs it. Being no longer
// Blocked, it is passed over by a second SignalEvent, which then leaves the event signalled.
void ModelWakeThread(int thread, ModelWake why)
{
    ModelThread& target = World.Threads[thread];
    target.Wake = why;
    target.State = ModelThreadState::Ready;
    target.Op = ModelOp::ResumeFromWait;
    target.OpEvent = target.WaitEvent;
    target.OpLock = nullptr;
}

// Accepts only the exact start of an element: two element sizes past the first gives 2, one byte
// more gives -1. Closed events keep their index, so callers check Open themselves.
int ModelEventIndex(HANDLE event)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(event);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&World.Events[0]);
    if (address < first || (address - first) % sizeof(ModelEvent) != 0) {
        return -1;
    }
    const uintptr_t index = (address - first) / sizeof(ModelEvent);
    return index < static_cast<uintptr_t>(ModelMaxEvents) && World.Events[index].Made ? static_cast<int>(index) : -1;
}

ModelEvent* ModelEventOf(HANDLE event)
{
    const int index = ModelEventIndex(event);
    return index < 0 ? nullptr : &World.Events[index];
}

bool ModelOnStackOf(int thread, const void* address)
{
    const unsigned char* byte = static_cast<const unsigned char*>(address);
    const unsigned char* stack = Stacks[thread];
    return thread > ModelMainThread && thread < World.ThreadCount && byte >= stack && byte < stack + ModelStackBytes;
}
