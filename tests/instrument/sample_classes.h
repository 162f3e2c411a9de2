// The class files that javac compiled from tests/instrument/java at build time.
#ifndef VLXTEST_SAMPLE_CLASSES_H
#define VLXTEST_SAMPLE_CLASSES_H

#include <string>
#include <vector>

#include "class_builder.h"

namespace vlxtest {

struct SampleClass {
    std::string path;           // relative to the class directory, ".class" included
    std::string internal_name;  // what this_class names
};

// Every sample class, a package-qualified and a nested one among them.
const std::vector<SampleClass>& sample_classes();

// The bytes of a sample class file; empty when it cannot be read.
Bytes load_sample_class(const std::string& path);

}  // namespace vlxtest

#endif  // VLXTEST_SAMPLE_CLASSES_H
