package probe;

// An interface: the library leaves it unchanged.
public interface Shape {
    int sides();
}
