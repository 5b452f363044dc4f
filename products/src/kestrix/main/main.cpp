/*
 * Hands the process arguments to kestrixdProgramMain and returns its exit code.
 */
#include "entry/KestrixProgram.h"

int main(int argc, char** argv)
{
    return kestrixdProgramMain(argc, argv);
}
