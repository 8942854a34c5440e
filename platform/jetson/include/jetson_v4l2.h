// jetson_v4l2.h - formats and controls of the Jetson encoder device beyond those of <linux/videodev2.h>
#ifndef QUORVEX_JETSON_V4L2_H
#define QUORVEX_JETSON_V4L2_H

#include <linux/videodev2.h>

/* Encoded-data format for H.265 and the device's two-plane 10-bit raw format. */
#define V4L2_PIX_FMT_H265 v4l2_fourcc('H', '2', '6', '5')
#define V4L2_PIX_FMT_P010M v4l2_fourcc('P', 'M', '1', '0')

/* Device-only controls of the codec class. */
#define V4L2_CID_JETSON_H265_PROFILE 0x990B01 /* 0 Main */
#define V4L2_CID_JETSON_IDR_INTERVAL 0x990B02 /* frames between IDR frames */
#define V4L2_CID_JETSON_SPS_PPS_AT_IDR 0x990B17 /* parameter sets before every IDR frame */
#define V4L2_CID_JETSON_INSERT_VUI 0x990B22 /* VUI in the sequence parameters */
#define V4L2_CID_JETSON_ALL_IFRAME 0x990B2B /* every frame intra */
#define V4L2_CID_JETSON_H265_LEVEL 0x990B31 /* H.265 level, device enumeration */

/* Settings of the emulated device (environment):
 *   QUORVEX_JETSON_ENCODER=absent  the device node does not exist (v4l2_open fails with ENOENT)
 *   QUORVEX_JETSON_PRESET          FFmpeg encoder preset (default "ultrafast")
 *   QUORVEX_JETSON_DQBUF_MS        longest wait of a blocking VIDIOC_DQBUF before EAGAIN (default 2000)
 *   QUORVEX_JETSON_FAULTS          comma-separated requests that fail with EIO: QUERYCAP, S_FMT, S_PARM,
 *                                  S_EXT_CTRLS, REQBUFS, QUERYBUF, EXPBUF, QBUF, DQBUF, STREAMON, STREAMOFF;
 *                                  "NAME@n" fails from the n-th call of that request on; ENCODE stops the
 *                                  encoder (nothing is ever encoded); SYNC fails NvBufferMemSyncForDevice.
 * The device reads them when it is opened (SYNC at each call). */

#endif
