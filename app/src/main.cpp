#include "app/run.h"

int main(int argc, char** argv) { kivo::run(argc, argv); }
