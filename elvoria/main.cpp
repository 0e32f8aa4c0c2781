/*
 * Hands the program's arguments to elvoria::app::main and returns its result.
 */
#include "elvoria/app/startup.hpp"

int main(int argc, char** argv) { return elvoria::app::main(argc, argv); }
