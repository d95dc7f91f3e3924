/*
 * Runs the server; its result becomes the process exit status.
 */
#include "server/app.h"

int main(int argc, char** argv) { return marrow::server::Main(argc, argv); }
