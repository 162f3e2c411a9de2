package jvmdriver;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;

/** The tracker's counts as it wrote them at exit. */
final class Summary {
    final Map<String, Long> methods = new HashMap<>();  // "call|return CLASS METHOD"
    final Map<String, Long> arrays = new HashMap<>();
    final Map<String, Long> inits = new HashMap<>();

    static Summary read(Path path) throws IOException {
        Summary summary = new Summary();
        for (String line : Files.readAllLines(path)) {
            String[] f = line.split(" ");
            switch (f[0]) {
                case "call", "return" -> summary.methods.put(f[0] + " " + f[1] + " " + f[2], Long.parseLong(f[3]));
                case "array" -> summary.arrays.put(f[1], Long.parseLong(f[2]));
                case "init" -> summary.inits.put(f[1], Long.parseLong(f[2]));
                default -> throw new IOException("unexpected summary line: " + line);
            }
        }
        return summary;
    }
}
