# Script mode (cmake -P) of olvarn_embed_resources: turns one file into a C++
# source that registers its bytes as the resource RES_NAME of type RES_TYPE,
# and defines the symbol an anchor function references to keep it linked.
# Inputs: RES_FILE, RES_NAME, RES_TYPE, OUT. The names of the source are the
# resource's own, so that the sources of one target can share a unit (unity build).
file(READ "${RES_FILE}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
string(MAKE_C_IDENTIFIER "${RES_TYPE}_${RES_NAME}" ident)
file(WRITE "${OUT}.tmp"
"// Generated from ${RES_FILE}; do not edit.\n"
"#include \"core/resources.h\"\n"
"namespace {\n"
"const unsigned char kData_${ident}[${size} + 1] = {\n${bytes}0};\n"
"const struct TRegister_${ident} {\n"
"  TRegister_${ident}() { olvarn::RegisterResource(\"${RES_NAME}\", \"${RES_TYPE}\", kData_${ident}, ${size}); }\n"
"} kRegister_${ident};\n"
"}  // namespace\n"
"namespace olvarn {\n"
"extern const int kResourceAnchor_${ident};\n"
"const int kResourceAnchor_${ident} = 1;\n"
"}  // namespace olvarn\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
