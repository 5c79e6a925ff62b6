/*
 * Builds the utility window and names its object frmbase.
 */
#include "ubase.h"

namespace olm {

Tfrmbase::Tfrmbase(QWidget* parent) : QWidget(parent) { setObjectName("frmbase"); }

}  // namespace olm
