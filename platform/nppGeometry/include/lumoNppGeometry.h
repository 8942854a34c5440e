/* lumoNppGeometry.h - the geometry plug-in library: binding to the SDK of the process */
#ifndef LUMO_NPP_GEOMETRY_H
#define LUMO_NPP_GEOMETRY_H

#include <lumo/lumoBase.h>
#include <lumo/lumoSetup.h>

/* Binds the library to the SDK whose parameters handle (lumoGetSdkParametersHandle) is given;
   LUMO_INVALID_HANDLE for a null handle or one whose signature is not the SDK's. */
LUMO_API lumoStatus_t lumoNppGeometryLibraryInit(vevoRizParameters* parameters);

#endif /* LUMO_NPP_GEOMETRY_H */
