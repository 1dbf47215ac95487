// tm_resgen OUTPUT: writes the resource script of the property list and the terminology.
#include <cstdio>
#include <string>

#include "resources/plugin_properties.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tm_resgen OUTPUT.rc\n");
        return 2;
    }
    std::string text = PropertyResourceScript();
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "tm_resgen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
