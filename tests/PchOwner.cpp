// Nothing of its own: this program only builds the precompiled header the test programs share.
