// The single-pixel form of the colour conversion; the output routines apply
// the same arithmetic inline.
#include "output/colour_convert.h"

#include "output/output.h"

namespace zurozuv {

void yccToBgr(int y, int cb, int cr, uint8_t bgr[3]) { storeBgr(bgr, y, chromaTerms(cb, cr)); }

}  // namespace zurozuv
