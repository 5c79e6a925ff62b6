// Helpers shared by the index trees.
#include "NmbTreeBase.h"

#include "NmbPageMan.h"

namespace nmb {

void NmbAdoptTreePageSize(TNmbClientStorage& storage, TNmbStoragePageSite& headerSite, int pageSize) {
  if (storage.GetPageSize() == pageSize) return;
  headerSite.UnloadPage();
  storage.SetPageSize(pageSize);
  headerSite.LoadPage(0);
}

}  // namespace nmb
