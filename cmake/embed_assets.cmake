# Writes OUTPUT: a C++ source holding the bytes of every file in ASSETS (a
# ;-separated list) under its file name, looked up by local::embedded_asset.
# Run with cmake -P at build time, so an edited page is rebuilt into the binary.
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS ASSETS)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char asset_${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Generated from assets/ by cmake/embed_assets.cmake; do not edit.
#include \"local/embedded_assets.h\"

#include <cstddef>

namespace halvane::local {
namespace {
${body}
struct Entry {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
const Entry kAssets[] = {
${table}    {nullptr, nullptr, 0},
};
}  // namespace

std::optional<std::string_view> embedded_asset(std::string_view name) {
  for (const Entry* e = kAssets; e->name; ++e)
    if (name == e->name) return std::string_view(reinterpret_cast<const char*>(e->data), e->size);
  return std::nullopt;
}

}  // namespace halvane::local
")
