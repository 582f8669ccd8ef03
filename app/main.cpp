// korvex: whole-head MRI segmentation; the driver lives in velor_app.
#include "app/korvex.h"

int main(int argc, char** argv) { return velor::korvex_main(argc, argv); }
