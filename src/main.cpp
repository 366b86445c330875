// Entry point of kaltro.
#include "kaltro.h"

int main(int argc, char **argv)
{
    return kaltroMain(argc, argv);
}
