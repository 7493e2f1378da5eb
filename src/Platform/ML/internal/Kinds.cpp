#include "Platform/ML/Model.h"

namespace ML {

void registerBuiltinKindsHook() {}

} // namespace ML
