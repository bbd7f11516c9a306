// The module's entry point, the first of its code that the interpreter runs.
//
// Everything else in the module and the core is built for x86-64-v3, where
// even a copy of sixteen bytes may be an AVX instruction; on an older
// processor that code dies with SIGILL. This file alone is built for the
// baseline x86-64 instruction set: it asks the processor (and the operating
// system, which must save the wide registers) for what x86-64-v3 needs, and
// raises ImportError naming what is missing before any other code of the
// module runs. Only the static initialisers run earlier, when the shared
// object is loaded: the one of the core sets the name of the loaded OpenCL
// library to empty, plain stores of a few words, and a new one must stay as
// plain (tests/test_processor_check.py imports the module on emulated
// processors, which would die there first).
//
// Only C functions and this file's own internal ones are called here: an
// inline C++ library function (of std::string, say) would be emitted in the
// other translation units too, and the linker may keep their x86-64-v3 copy.
#include <Python.h>
#include <cpuid.h>

#include <cstdint>
#include <cstring>

// pybind11's entry point of the module, renamed in module.cpp: the interpreter
// reaches it only through PyInit__quorel_kelvaro below.
extern "C" PyObject* quorel_kelvaro_checked_init();

namespace {

struct Feature {
    const char* name;
    unsigned leaf;  // cpuid leaf (sub-leaf 0)
    int reg;        // 0 eax, 1 ebx, 2 ecx, 3 edx
    unsigned bit;
};

// Every feature -march=x86-64-v3 lets the compiler use (x86-64-v2's among
// them), in the order the processor vendors' manuals list them.
constexpr Feature kFeatures[] = {
    {"SSE3", 1, 2, 0},          {"SSSE3", 1, 2, 9},        {"FMA", 1, 2, 12},
    {"CMPXCHG16B", 1, 2, 13},   {"SSE4.1", 1, 2, 19},      {"SSE4.2", 1, 2, 20},
    {"MOVBE", 1, 2, 22},        {"POPCNT", 1, 2, 23},      {"XSAVE", 1, 2, 26},
    {"OSXSAVE", 1, 2, 27},      {"AVX", 1, 2, 28},         {"F16C", 1, 2, 29},
    {"BMI1", 7, 1, 3},          {"AVX2", 7, 1, 5},         {"BMI2", 7, 1, 8},
    {"LAHF-SAHF", 0x80000001u, 2, 0}, {"LZCNT", 0x80000001u, 2, 5},
};

bool has_feature(const Feature& feature) {
    unsigned regs[4] = {0, 0, 0, 0};
    // __get_cpuid_count answers 0 for a leaf above the processor's highest.
    if (__get_cpuid_count(feature.leaf, 0, &regs[0], &regs[1], &regs[2], &regs[3]) == 0)
        return false;
    return ((regs[feature.reg] >> feature.bit) & 1u) != 0;
}

// Whether the operating system saves and restores the SSE and AVX registers
// (XCR0 bits 1 and 2); only asked once OSXSAVE says xgetbv may run.
bool system_saves_wide_registers() {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0x6u) == 0x6u;
}

constexpr const char kRegisterState[] = "AVX register state enabled by the operating system (XCR0)";

// Room for every name, each with its separator.
constexpr size_t kMissingCapacity = 256;

void append_name(char* missing, const char* name) {
    if (missing[0] != '\0') std::strcat(missing, ", ");
    std::strcat(missing, name);
}

// Writes the names of what is missing, comma-separated, into missing (of
// kMissingCapacity bytes); leaves it empty when nothing is.
void find_missing_features(char* missing) {
    missing[0] = '\0';
    bool osxsave = false;
    for (const Feature& feature : kFeatures) {
        const bool present = has_feature(feature);
        if (std::strcmp(feature.name, "OSXSAVE") == 0) osxsave = present;
        if (!present) append_name(missing, feature.name);
    }
    if (osxsave && !system_saves_wide_registers()) append_name(missing, kRegisterState);
}

}  // namespace

PyMODINIT_FUNC PyInit__quorel_kelvaro() {
    char missing[kMissingCapacity];
    find_missing_features(missing);
    if (missing[0] != '\0') {
        PyErr_Format(PyExc_ImportError,
                     "_quorel_kelvaro needs an x86-64-v3 processor (AVX2, FMA and their "
                     "companions); this one lacks: %s",
                     missing);
        return nullptr;
    }
    return quorel_kelvaro_checked_init();
}
