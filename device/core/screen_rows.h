// The MPC screen's list rows and details page, as pure functions of the
// catalog and the installed plugins.
#pragma once
