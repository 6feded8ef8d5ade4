// This unit is not written yet.
