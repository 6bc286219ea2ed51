#include "camera/opensh.h"

// Until the launcher is in, the camera page is neither opened nor refreshed.
int opencamsh() { return 0; }
void refresh_cam() {}
