/*
 * Process entry point: diag_main's return value becomes the exit status.
 */
#include "diag.h"

int main() { return diag_main(); }
