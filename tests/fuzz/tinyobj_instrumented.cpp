// The OBJ parser compiled into each harness from the installed header (the
// same release as the installed shared library), so that its code is
// instrumented too: the harness's own definition takes precedence over the
// library's at link time.
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>
