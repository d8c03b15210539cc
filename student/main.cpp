/*
 * Hands ExampleApp to runProgram, whose result, if it returns, becomes the exit status.
 */
#include "exampleapp.h"
#include "programentry.h"

int main(int argc, char* argv[])
{
    return zorvik::runProgram<ExampleApp>(argc, argv);
}
