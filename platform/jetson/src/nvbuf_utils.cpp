// nvbuf_utils.cpp - cache maintenance of shared encoder buffers: the emulated device shares the CPU's view, so a
// sync only checks its arguments
#include "nvbuf_utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int NvBufferMemSyncForDevice(int dmabuf_fd, unsigned int plane, void** pVirtAddr) {
    const char* faults = getenv("QUORVEX_JETSON_FAULTS");
    if (faults && strstr(faults, "SYNC")) {
        errno = EIO;
        return -1;
    }
    if (dmabuf_fd < 0 || plane > 2 || !pVirtAddr || !*pVirtAddr) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
