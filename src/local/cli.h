/*
 * Declares cli_main, which takes main-style arguments and returns an int.
 */
#pragma once
namespace halvane::local {
int cli_main(int argc, char** argv);
}
