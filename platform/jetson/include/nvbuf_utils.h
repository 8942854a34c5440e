// nvbuf_utils.h - cache maintenance of the encoder's shared buffers before the device reads them
#ifndef QUORVEX_NVBUF_UTILS_H
#define QUORVEX_NVBUF_UTILS_H

#include "libv4l2.h"

/* Makes the CPU's writes to one plane of a shared buffer visible to the device. 0 on success, -1 on failure. */
JETSON_FN int NvBufferMemSyncForDevice(int dmabuf_fd, unsigned int plane, void** pVirtAddr);

#endif
