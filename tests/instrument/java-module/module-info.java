/** A module whose descriptor names a module and packages of its own. */
module org.vellox.modular {
    requires java.logging;
    exports org.vellox.modular;
    opens org.vellox.modular;
}
