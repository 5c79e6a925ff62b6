/*
 * Builds the table creator window and names its object Frmcreafic.
 */
#include "ucreafic.h"

namespace olm {

TFrmcreafic::TFrmcreafic(QWidget* parent) : QWidget(parent) { setObjectName("Frmcreafic"); }

}  // namespace olm
