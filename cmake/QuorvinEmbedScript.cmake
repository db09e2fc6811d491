# Build-time half of qv_add_resource_table: writes <namespace>.cpp and the header.
string(REPLACE "|" ";" inputs "${QV_INPUTS}")
file(MAKE_DIRECTORY "${QV_OUT_DIR}")

set(decls "")
set(defs "")
set(cases "")
set(names "")
set(originals "")
set(index 0)

foreach(input IN LISTS inputs)
    get_filename_component(original "${input}" NAME)
    string(MAKE_C_IDENTIFIER "${original}" ident)
    file(SIZE "${input}" size)
    file(READ "${input}" hex HEX)
    # Sixteen bytes a line: CMake's regular expressions have no counted repetition.
    string(REPEAT "[0-9a-f][0-9a-f]" 16 line_pattern)
    string(REGEX REPLACE "(${line_pattern})" "\\1\n    " hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

    # The same hash the lookup computes at run time: h = 31 h + (signed char) c, modulo 2^32.
    set(hash 0)
    string(LENGTH "${ident}" len)
    math(EXPR last "${len} - 1")
    foreach(i RANGE 0 ${last})
        string(SUBSTRING "${ident}" ${i} 1 ch)
        string(HEX "${ch}" chhex)
        math(EXPR code "0x${chhex}")
        if(code GREATER 127)
            math(EXPR code "${code} - 256")
        endif()
        math(EXPR hash "(${hash} * 31 + ${code}) & 0xFFFFFFFF")
    endforeach()
    math(EXPR hash "${hash}" OUTPUT_FORMAT HEXADECIMAL)

    string(APPEND decls "    QV_RESOURCE_EXPORT extern const char* ${ident};\n    constexpr int ${ident}Size = ${size};\n")
    string(APPEND defs "static const unsigned char resource${index}[] = {\n    ${bytes}0x00 };\nconst char* ${ident} = reinterpret_cast<const char*>(resource${index});\n\n")
    string(APPEND cases "        case ${hash}u:\n            if (std::strcmp(resourceNameUTF8, \"${ident}\") == 0)\n            {\n                dataSizeInBytes = ${size};\n                return ${ident};\n            }\n            break;\n")
    string(APPEND names "    \"${ident}\",\n")
    string(APPEND originals "    \"${original}\",\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${QV_OUT_DIR}/${QV_HEADER}.tmp"
"// Generated from the files in resources/; do not edit.
#pragma once

#define QV_RESOURCE_EXPORT __attribute__((visibility(\"default\")))

namespace ${QV_NAMESPACE}
{
${decls}
    constexpr int namedResourceListSize = ${index};
    QV_RESOURCE_EXPORT extern const char* namedResourceList[];
    QV_RESOURCE_EXPORT extern const char* originalFilenames[];

    /** The bytes of the resource with this name and their size; null and 0 for any other name. */
    QV_RESOURCE_EXPORT const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes);

    /** The name of the file a resource was made from, or null. */
    QV_RESOURCE_EXPORT const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8);
} // namespace ${QV_NAMESPACE}
")

file(WRITE "${QV_OUT_DIR}/${QV_NAMESPACE}.cpp.tmp"
"// Generated from the files in resources/; do not edit.
#include \"${QV_HEADER}\"

#include <cstring>

namespace ${QV_NAMESPACE}
{
${defs}const char* namedResourceList[] = {
${names}};

const char* originalFilenames[] = {
${originals}};

const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes)
{
    dataSizeInBytes = 0;
    if (resourceNameUTF8 == nullptr || *resourceNameUTF8 == 0)
        return nullptr;

    unsigned int hash = 0;
    for (const char* p = resourceNameUTF8; *p != 0; ++p)
        hash = 31u * hash + static_cast<unsigned int>(static_cast<signed char>(*p));

    // The hash picks the candidate; the name must match too, so a colliding name gets nothing.
    switch (hash)
    {
${cases}        default:
            break;
    }
    return nullptr;
}

const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8)
{
    if (resourceNameUTF8 == nullptr)
        return nullptr;
    for (int i = 0; i < namedResourceListSize; ++i)
        if (std::strcmp(namedResourceList[i], resourceNameUTF8) == 0)
            return originalFilenames[i];
    return nullptr;
}
} // namespace ${QV_NAMESPACE}
")

# Replace the outputs only when they changed, so dependants rebuild only then.
foreach(out "${QV_HEADER}" "${QV_NAMESPACE}.cpp")
    file(COPY_FILE "${QV_OUT_DIR}/${out}.tmp" "${QV_OUT_DIR}/${out}" ONLY_IF_DIFFERENT)
    file(REMOVE "${QV_OUT_DIR}/${out}.tmp")
endforeach()
