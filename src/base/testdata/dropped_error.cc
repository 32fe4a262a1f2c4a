// Must not compile: the build refuses a dropped Error or Result.
#include "base/error.h"

base::Error MayFail();
base::Result<int> MayGive();

void DropsBoth() {
  MayFail();
  MayGive();
}
