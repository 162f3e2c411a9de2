/*
 * Supplies class files as test input: a fixed table gives relative paths, which the loader joins
 * to the build's class directory.
 */
#include "sample_classes.h"

#include <stdio.h>

namespace vlxtest {

const std::vector<SampleClass>& sample_classes() {
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<SampleClass> classes = {
        {"Plain.class", "Plain"},
        {"org/vellox/sample/Shapes.class", "org/vellox/sample/Shapes"},
        {"org/vellox/sample/Shapes$Shape.class", "org/vellox/sample/Shapes$Shape"},
        {"org/vellox/sample/Shapes$Circle.class", "org/vellox/sample/Shapes$Circle"},
        {"org/vellox/sample/Shapes$Rectangle.class", "org/vellox/sample/Shapes$Rectangle"},
    };
    return classes;
}

Bytes load_sample_class(const std::string& path) {
    std::string full = std::string(VLXTEST_SAMPLE_CLASS_DIR) + "/" + path;
    Bytes bytes;
    // Binary mode, since text mode may alter bytes on some platforms.
    FILE* file = fopen(full.c_str(), "rb");
    if (!file) return bytes;
    unsigned char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(file);
    return bytes;
}

}  // namespace vlxtest
