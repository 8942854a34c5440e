// libv4l2.h - the libv4l2 entry points the encoder code calls; they reach the Jetson encoder device
#ifndef QUORVEX_LIBV4L2_H
#define QUORVEX_LIBV4L2_H

#include <stddef.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define JETSONCPU_API __attribute__((visibility("default")))
#else
#define JETSONCPU_API
#endif
#ifdef __cplusplus
#define JETSON_FN extern "C" JETSONCPU_API
#else
#define JETSON_FN JETSONCPU_API
#endif

/* Opens a device node; returns a descriptor (never 0) or -1 with errno set. */
JETSON_FN int v4l2_open(const char* file, int oflag, ...);
/* Closes a descriptor from v4l2_open; 0, or -1 with errno set. */
JETSON_FN int v4l2_close(int fd);
/* Runs one VIDIOC_* request of <linux/videodev2.h>; 0, or -1 with errno set. */
JETSON_FN int v4l2_ioctl(int fd, unsigned long int request, ...);

#endif
