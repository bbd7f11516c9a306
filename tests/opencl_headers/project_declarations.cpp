// The project's side of the declarations check: the table and constants as
// the backend compiles them.
#include "checked_declarations.h"
#include "gpu/opencl_api.h"

std::vector<Declaration> project_declarations() {
    std::vector<Declaration> described;
    QK_DESCRIBE_DECLARATIONS()
    return described;
}
