/*
 * Defines cli_main, which ignores its arguments and returns 0 at once.
 */
#include "local/cli.h"
namespace halvane::local {
int cli_main(int, char**) { return 0; }
}
