/*
 * Hands the process arguments to runRunner and returns its result.
 */
#include "runner_entry.h"

int main(int argc, char** argv) { return halvyn::runner::runRunner(argc, argv); }
