// One table's generator: zelnor_skin_resources builds this file once per table, with
// SKINGEN_TABLE naming the table's header.
#include "skingen.h"

#include SKINGEN_TABLE

int main(int argc, char** argv) { return skingen::Main(argc, argv, skingen::kArt); }
