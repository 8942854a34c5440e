/* lumoBase.h - export macro, status codes, surface formats and the enumerations every family shares */
#ifndef LUMO_BASE_H
#define LUMO_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LUMO_EXTERN_C extern "C"
#else
#define LUMO_EXTERN_C
#endif
#define LUMO_API LUMO_EXTERN_C __attribute__((visibility("default")))

#endif
