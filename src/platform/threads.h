// The calling thread's name and scheduling priority.
//
// nameThisThread names the thread for the system's tools (top -H and ps on
// Linux, where a name is cut to 15 bytes; debuggers and Process Explorer on
// Windows 10 and later, where older systems ignore it).
//
// lowerThisThreadPriority makes the thread give way to the process's other
// threads and to other programs when the processor is busy, never more:
// Linux raises the thread's nice value by 5 (an unprivileged process cannot
// lower it again, nor does it need to); Windows sets
// THREAD_PRIORITY_BELOW_NORMAL. A thread whose priority cannot be changed
// keeps it; nothing depends on it but the order in which busy threads run.
#pragma once

namespace zrn::platform {

void nameThisThread(const char* name);
void lowerThisThreadPriority();

}  // namespace zrn::platform
