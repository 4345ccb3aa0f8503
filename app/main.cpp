#include "app/shell.h"

int main(int argc, char** argv)
{
    startUp(argc, argv);
}
