// The one instantiation of the document type's members (declared extern in json.h).
#include "common/json.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
