// The window program: everything it does starts in the toolkit's front end.
#include "ui/Application.h"

int main(int argc, char** argv) { return trovask::RunApplication(argc, argv); }
