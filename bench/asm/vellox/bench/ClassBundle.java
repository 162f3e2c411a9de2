package vellox.bench;

import java.io.BufferedInputStream;
import java.io.DataInputStream;
import java.io.FileInputStream;
import java.io.IOException;

/**
 * The benchmark's corpus as the C++ side writes it: a u4 count, then per
 * class its u4 class number, its u4 length and its bytes.
 */
final class ClassBundle {
    final int[] classNumbers;
    final byte[][] images;
    final long totalBytes;

    private ClassBundle(int[] classNumbers, byte[][] images, long totalBytes) {
        this.classNumbers = classNumbers;
        this.images = images;
        this.totalBytes = totalBytes;
    }

    static ClassBundle read(String path) throws IOException {
        try (DataInputStream in = new DataInputStream(new BufferedInputStream(new FileInputStream(path), 1 << 20))) {
            int count = in.readInt();
            int[] numbers = new int[count];
            byte[][] images = new byte[count][];
            long total = 0;
            for (int i = 0; i < count; i++) {
                numbers[i] = in.readInt();
                images[i] = new byte[in.readInt()];
                in.readFully(images[i]);
                total += images[i].length;
            }
            return new ClassBundle(numbers, images, total);
        }
    }
}
