/* lumoSDK.h - public interface of libbrenholt_sdk: the one header a caller includes.
 * Every exported function returns lumoStatus_t, takes opaque handles and plain records,
 * and never lets an exception out. C-compatible. */
#ifndef LUMO_SDK_H
#define LUMO_SDK_H

#include "lumo/lumoBase.h"
#include "lumo/lumoSurface.h"
#include "lumo/lumoTrace.h"
#include "lumo/lumoJpeg.h"
#include "lumo/lumoSetup.h"
#include "lumo/lumoDataTransfer.h"
#include "lumo/lumoMux.h"
#include "lumo/lumoImageFilters.h"
#include "lumo/lumoLut.h"
#include "lumo/lumoConversion.h"
#include "lumo/lumoPipeline.h"
#include "lumo/lumoDebayer.h"
#include "lumo/lumoSurfaceConverter.h"
#include "lumo/lumoSDI.h"
#include "lumo/lumoDenoise.h"
#include "lumo/lumoHistogram.h"
#include "lumo/lumoMergerSplitter.h"
#include "lumo/lumoGeometry.h"
#include "lumo/lumoResizer.h"
#include "lumo/lumoHdr.h"

#endif
