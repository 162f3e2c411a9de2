package org.vellox.sample;

import java.util.ArrayList;
import java.util.List;
import java.util.function.IntUnaryOperator;

// A small program with the constructs whose code offsets the instrumentation
// must carry over: loops, both kinds of switch, exception handlers, array
// creation, lambdas (invokedynamic, method handles) and nested classes.
public class Shapes {
    interface Shape {
        double area();
    }

    static final class Circle implements Shape {
        private final double radius;

        Circle(double radius) {
            this.radius = radius;
        }

        public double area() {
            return Math.PI * radius * radius;
        }
    }

    static final class Rectangle implements Shape {
        private final double width;
        private final double height;

        Rectangle(double width, double height) {
            this.width = width;
            this.height = height;
        }

        public double area() {
            return width * height;
        }
    }

    private static final long SEED = 0x123456789abcdefL;
    private final List<Shape> shapes = new ArrayList<>();

    public void add(Shape shape) {
        shapes.add(shape);
    }

    public double total() {
        double sum = 0;
        for (Shape shape : shapes) {
            sum += shape.area();
        }
        return sum;
    }

    static String describe(int sides) {
        switch (sides) {
            case 0: return "circle";
            case 3: return "triangle";
            case 4: return "square";
            case 5: return "pentagon";
            default: return "polygon";
        }
    }

    static int bucket(int key) {
        switch (key) {
            case 10: return 1;
            case 1000: return 2;
            case 100000: return 3;
            default: return 0;
        }
    }

    static int[][] grid(int n) {
        int[][] cells = new int[n][n + 1];
        String[] names = new String[n];
        for (int i = 0; i < n; i++) {
            names[i] = "row" + i;
            cells[i][0] = names[i].length();
        }
        return cells;
    }

    static int parse(String text) {
        try {
            return Integer.parseInt(text);
        } catch (NumberFormatException e) {
            return -1;
        } finally {
            SEED_USED[0]++;
        }
    }

    static final int[] SEED_USED = new int[1];

    static int apply(int value) {
        IntUnaryOperator twice = x -> x * 2 + (int) (SEED & 1);
        return twice.applyAsInt(value);
    }

    public static void main(String[] args) {
        Shapes all = new Shapes();
        all.add(new Circle(1.0));
        all.add(new Rectangle(2.0, 3.0));
        System.out.println(all.total() + " " + describe(args.length) + " " + bucket(1000) + " "
                + grid(3)[2][0] + " " + parse("42") + parse("x") + " " + apply(21));
    }
}
