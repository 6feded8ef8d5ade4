// Takes pidfd_open away from a process, the way an older kernel or a
// seccomp profile that does not know the call does.
#pragma once

// From now on pidfd_open fails with ENOSYS in the calling process and in
// everything it starts. False when the filter cannot be installed (or this
// architecture is not known here); the process is then unchanged.
bool refuse_pidfd_open();
