import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Writes a source tree for javac to compile under the agent: packages of
 * classes that each use a broad mix of the language (generics, records,
 * enums with bodies, sealed types, lambdas and method references, streams,
 * switch expressions, text blocks, try-with-resources, inner, local and
 * anonymous classes, labeled loops, string switches, varargs, assertions,
 * type annotations and doc comments), and that call one another across
 * packages, all in one module, so that most of javac's own classes have work
 * to do.
 *
 * <p>Usage: java GenerateSources.java OUTPUT_DIR PACKAGES CLASSES_PER_PACKAGE
 */
public final class GenerateSources {
    public static void main(String[] args) throws IOException {
        Path root = Path.of(args[0]);
        int packages = Integer.parseInt(args[1]);
        int classes = Integer.parseInt(args[2]);
        for (int p = 0; p < packages; p++) {
            Path folder = root.resolve("gen/p" + p);
            Files.createDirectories(folder);
            Files.writeString(folder.resolve("Shape.java"), shape(p));
            Files.writeString(folder.resolve("Marker.java"), marker(p));
            for (int c = 0; c < classes; c++) {
                Files.writeString(folder.resolve("C" + c + ".java"), type(p, c, packages, classes));
            }
        }
        Files.writeString(root.resolve("module-info.java"), module(packages));
    }

    private static String module(int packages) {
        StringBuilder text = new StringBuilder("/** The generated classes. */\nmodule gen {\n");
        for (int p = 0; p < packages; p++) text.append("    exports gen.p").append(p).append(";\n");
        return text.append("}\n").toString();
    }

    private static String shape(int p) {
        return """
            package gen.p%1$d;

            /** Something with an area. */
            public interface Shape {
                /** @return the area */
                double area();

                /** @return the area, rounded */
                default long rounded() {
                    return Math.round(area());
                }

                /**
                 * @param a one shape
                 * @param b another
                 * @return the larger of two shapes
                 */
                static Shape larger(Shape a, Shape b) {
                    return weigh(a) >= weigh(b) ? a : b;
                }

                private static double weigh(Shape shape) {
                    return shape.area();
                }
            }
            """.formatted(p);
    }

    private static String marker(int p) {
        return """
            package gen.p%1$d;

            import java.lang.annotation.ElementType;
            import java.lang.annotation.Retention;
            import java.lang.annotation.RetentionPolicy;
            import java.lang.annotation.Target;

            /** Marks generated members. */
            @Retention(RetentionPolicy.RUNTIME)
            @Target({ElementType.TYPE, ElementType.METHOD, ElementType.FIELD})
            public @interface Marker {
                /** @return a weight */
                int weight() default %1$d;

                /** @return tags */
                String[] tags() default {};

                /** Marks a use of a type. */
                @Retention(RetentionPolicy.CLASS)
                @Target({ElementType.TYPE_USE})
                @interface Use {}
            }
            """.formatted(p);
    }

    private static String type(int p, int c, int packages, int classes) {
        // Each class leans on a class of the previous package, so that javac
        // completes symbols from source and from its own output alike.
        String neighbour = "gen.p" + ((p + packages - 1) % packages) + ".C" + ((c + 1) % classes);
        return """
            package gen.p%1$d;

            import java.io.BufferedReader;
            import java.io.IOException;
            import java.io.StringReader;
            import java.util.ArrayList;
            import java.util.Comparator;
            import java.util.HashMap;
            import java.util.Iterator;
            import java.util.List;
            import java.util.Map;
            import java.util.Optional;
            import java.util.TreeMap;
            import java.util.function.Function;
            import java.util.function.Supplier;
            import java.util.stream.Collectors;
            import java.util.stream.IntStream;

            /**
             * Generated class %1$d.%2$d, which leans on {@link %3$s}.
             *
             * @param <T> the element type
             */
            @Marker(weight = %2$d, tags = {"p%1$d", "c%2$d"})
            public class C%2$d<T extends Comparable<T>> implements Shape, Iterable<T> {
                private final List<T> items = new ArrayList<>();
                private static final Map<String, Integer> COUNTS = new HashMap<>();

                static {
                    COUNTS.put("c%2$d", %2$d);
                }

                /** A point. @param x across @param y down */
                public record Point(int x, int y) implements Comparable<Point> {
                    /** Checks the point. */
                    public Point {
                        if (x < 0) throw new IllegalArgumentException("x < 0: " + x);
                    }

                    /** @return the sum */
                    public int sum() {
                        return x + y;
                    }

                    @Override
                    public int compareTo(Point other) {
                        return Integer.compare(sum(), other.sum());
                    }
                }

                /** Colours, one with a body of its own. */
                public enum Colour {
                    RED,
                    GREEN {
                        @Override
                        String label() {
                            return "g" + ordinal();
                        }
                    },
                    BLUE;

                    String label() {
                        return name().toLowerCase();
                    }
                }

                /** A tree of numbers. */
                public sealed interface Node permits Leaf, Pair {}

                /** A number. */
                public static final class Leaf implements Node {
                    final int value;

                    Leaf(int value) {
                        this.value = value;
                    }
                }

                /** Two trees. */
                public static final class Pair implements Node {
                    final Node left;
                    final Node right;

                    Pair(Node left, Node right) {
                        this.left = left;
                        this.right = right;
                    }
                }

                static int evaluate(Node node) {
                    if (node instanceof Leaf leaf) return leaf.value;
                    Pair pair = (Pair) node;
                    return evaluate(pair.left) + evaluate(pair.right);
                }

                /** @param item the item to add */
                public void add(T item) {
                    items.add(item);
                }

                /** @return the largest item */
                public Optional<T> max() {
                    return items.stream().max(Comparator.naturalOrder());
                }

                @Override
                public Iterator<T> iterator() {
                    return items.iterator();
                }

                @Override
                @Marker
                public double area() {
                    return %2$d * 1.5 + %3$s.sumAll(1, 2, 3);
                }

                static String kind(Colour colour) {
                    return switch (colour) {
                        case RED -> "r";
                        case GREEN -> {
                            String label = colour.label();
                            yield label + "!";
                        }
                        default -> "b";
                    };
                }

                static int text(String s) {
                    switch (s) {
                        case "alpha":
                            return 1;
                        case "beta":
                        case "gamma":
                            return 2;
                        default:
                            return s.length();
                    }
                }

                static String block() {
                    return \"""
                        text block %1$d.%2$d
                          with "quotes" and \\t tabs
                        \""";
                }

                /** @param values numbers @return their sum */
                public static int sumAll(int... values) {
                    int sum = 0;
                    for (int value : values) sum += value;
                    return sum;
                }

                static <A, B> Function<A, B> compose(Function<A, ? extends B> first) {
                    return first::apply;
                }

                static long lengths(List<String> words) {
                    return words.stream()
                        .filter(word -> !word.isEmpty())
                        .map(String::trim)
                        .collect(Collectors.groupingBy(String::length, TreeMap::new, Collectors.counting()))
                        .size();
                }

                static int squares(int n) {
                    return IntStream.range(0, n).map(i -> i * i).filter(i -> i %% 2 == 0).sum();
                }

                static String firstLine(String text) throws IOException {
                    try (StringReader reader = new StringReader(text);
                         BufferedReader lines = new BufferedReader(reader)) {
                        return lines.readLine();
                    } catch (IllegalStateException | UnsupportedOperationException e) {
                        throw new IOException(e);
                    } finally {
                        COUNTS.remove("none");
                    }
                }

                synchronized int locked() {
                    assert items != null : "items";
                    return items.size();
                }

                Runnable counter() {
                    return new Runnable() {
                        private int runs;

                        @Override
                        public void run() {
                            runs += %2$d;
                        }
                    };
                }

                int local() {
                    class Doubler {
                        int twice(int value) {
                            return 2 * value;
                        }
                    }
                    return new Doubler().twice(%2$d);
                }

                static int positives(int[][] grid) {
                    int found = 0;
                    outer:
                    for (int[] row : grid) {
                        for (int value : row) {
                            if (value < 0) break outer;
                            if (value == 0) continue outer;
                            found += value;
                        }
                    }
                    return found;
                }

                static <R> R lazily(Supplier<? extends R> supplier) {
                    return supplier.get();
                }

                static String mixed(long a, char b, float f, Object o) {
                    return "a=" + a + " b=" + b + " f=" + f + " o=" + o + " n=" + lazily(() -> %2$d);
                }

                static <X extends Number & Comparable<X>> X least(List<? extends X> values) {
                    X least = null;
                    for (X value : values) {
                        if (least == null || value.compareTo(least) < 0) least = value;
                    }
                    return least;
                }

                static Supplier<String> serializable() {
                    return (Supplier<String> & java.io.Serializable) () -> "s%2$d";
                }

                static @Marker.Use String annotated(List<@Marker.Use String> words) {
                    var joined = new StringBuilder();
                    for (var word : words) joined.append(word);
                    return joined.toString();
                }

                static int locals(int seed) {
                    record Range(int from, int to) {
                        int width() {
                            return to - from;
                        }
                    }
                    enum Step { UP, DOWN }
                    interface Rule {
                        int apply(int value);
                    }
                    Rule rule = value -> value + Step.values().length;
                    return rule.apply(new Range(seed, seed * 2).width());
                }

                static double wildcards(Map<? super String, ? extends List<? extends Number>> table) {
                    double sum = 0;
                    for (List<? extends Number> numbers : table.values()) {
                        for (Number number : numbers) sum += number.doubleValue();
                    }
                    return sum;
                }

                /** An inner class of a generic class. */
                class Cursor implements Iterator<T> {
                    private int next;

                    @Override
                    public boolean hasNext() {
                        return next < items.size();
                    }

                    @Override
                    public T next() {
                        return items.get(next++);
                    }
                }

                Cursor cursor() {
                    return this.new Cursor();
                }
            }
            """.formatted(p, c, neighbour);
    }
}
