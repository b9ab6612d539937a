#include "forms/google_oauth.h"

// STUB: filled in by the forms work.

void CGoogleOAuth::logoutGoogleAccount() {
}
