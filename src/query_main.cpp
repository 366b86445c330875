// Entry point of kaltro-query.
#include "query.h"

int main(int argc, char **argv)
{
    return query::queryMain(argc, argv);
}
