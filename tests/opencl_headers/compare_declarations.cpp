// Compares the project's OpenCL declarations with the system's, item by item;
// exit code 0 when every entry point, constant and type agrees.
#include <cstdio>

#include "checked_declarations.h"

int main() {
    const std::vector<Declaration> project = project_declarations();
    const std::vector<Declaration> system = system_declarations();
    if (project.size() != system.size()) {
        std::fprintf(stderr, "%zu project declarations against %zu system ones\n", project.size(),
                     system.size());
        return 1;
    }
    int differences = 0;
    for (size_t i = 0; i < project.size(); ++i) {
        if (project[i].description == system[i].description) continue;
        std::fprintf(stderr, "%s: project %s, system %s\n", project[i].name.c_str(),
                     project[i].description.c_str(), system[i].description.c_str());
        ++differences;
    }
    std::printf("%zu declarations compared, %d differ\n", project.size(), differences);
    return differences == 0 ? 0 : 1;
}
