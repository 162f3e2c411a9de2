package org.vellox.modular;

/** The one class of the sample module. */
public final class Api {
    public static int answer() {
        return 42;
    }
}
