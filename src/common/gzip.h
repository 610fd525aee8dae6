// gzip compression for answers that are made once and sent many times (the
// pages' assets, a status version). One level for every caller: the work is
// done once per content, never per request.
#pragma once
#include <string>
#include <string_view>

namespace halvane {

// The gzip member (RFC 1952) of `data`. OsError when memory runs out.
std::string gzip_compress(std::string_view data);

}  // namespace halvane
