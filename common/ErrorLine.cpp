#include "common/ErrorLine.h"

#include <cstdio>

void writeErrorBytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}
