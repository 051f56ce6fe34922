// Installing one catalog version: from a drive's local catalog or over
// HTTPS, checked by size and SHA-256, then through the install core.
#pragma once
